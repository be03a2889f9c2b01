/*
 * Snapshots the process-wide logging globals when constructed and writes them back when destroyed,
 * after dropping the file logger and clearing the echo callback.
 */
#include "support/TakLogState.h"

#include "log/TakNanoLogger.h"

TakLogState::TakLogState()
    : m_level(TakNanolog::loglevel.load()),
      m_debugRecords(TakNanolog::debugRecords.load()),
      m_config(*TakNanolog::m_logConfigPtr),
      m_peerLimit(TakNanolog::peerLogLimit().settings()) {}

TakLogState::~TakLogState() {
    // The logger is dropped before the settings it reads are restored.
    dropLogger();
    TakNanolog::m_callback = nullptr;
    TakNanolog::loglevel.store(m_level);
    TakNanolog::debugRecords.store(m_debugRecords);
    *TakNanolog::m_logConfigPtr = m_config;
    TakNanolog::peerLogLimit().configure(m_peerLimit);
}

void TakLogState::dropLogger() {
    // The published pointer is cleared before its owner is reset, so no reader of
    // atomic_nanologger picks up a logger that is being destroyed.
    TakNanolog::atomic_nanologger.store(nullptr);
    TakNanolog::nanologger.reset();
}

void TakLogState::setWriterConfig(uint32_t flushIntervalSec, uint32_t flushThresholdKb,
                                  uint64_t keepFiles) {
    *TakNanolog::m_logConfigPtr =
        TakNanolog::STTakLogConfig{flushIntervalSec, flushThresholdKb, keepFiles};
}
