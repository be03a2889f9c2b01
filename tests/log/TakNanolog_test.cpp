/*
 * Tests the level filter and the record path of TakNanolog. Tests set the global threshold in two
 * ways: directly with `loglevel.store`, where `is_logged` compares a level's number with the
 * stored value, or through `setLevel`, which has to follow severity even though INFO is 0 and
 * DEBUG is 1. The fixture replaces `m_callback` so that every echoed record lands in `m_echoed`.
 * The file tests pass their own `NanoLogger` into `nanologger` and publish its raw pointer in
 * `atomic_nanologger`, then read the file only after `TakLogState::dropLogger`.
 */
#include "log/TakNanolog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/TakNanoLogger.h"
#include "support/TakLogState.h"
#include "support/TakRecordTime.h"
#include "support/TakTempDir.h"

using TakNanolog::LogLevel;

namespace {

class TakNanologTest : public testing::Test {
protected:
    void SetUp() override {
        // Each echoed record is appended here, so a test can count the records that reached the
        // echo and inspect their full text, header included.
        TakNanolog::m_callback = [this](std::string text) { m_echoed.push_back(std::move(text)); };
    }

    TakLogState m_state;
    std::vector<std::string> m_echoed;
};

}  // namespace

TEST_F(TakNanologTest, ThresholdDecidesWhichLevelsPass) {
    // INFO is 0 and DEBUG 1: whatever lets INFO through lets DEBUG through.
    const LogLevel levels[] = {LogLevel::INFO, LogLevel::DEBUG, LogLevel::WARN, LogLevel::ERROR};
    // A raw threshold written to `loglevel` skips `setLevel`, so this checks `is_logged` as a
    // plain `>=` between the level's number and the threshold.
    for (uint32_t threshold = 0; threshold <= 4; ++threshold) {
        TakNanolog::loglevel.store(threshold);
        for (LogLevel level : levels) {
            EXPECT_EQ(TakNanolog::is_logged(level), static_cast<uint32_t>(level) >= threshold)
                << "threshold " << threshold << " level " << int(level);
        }
    }
}

TEST_F(TakNanologTest, ConfiguredLevelKeepsItselfAndTheMoreSevereLevels) {
    // By severity DEBUG < INFO < WARN < ERROR, unlike the numbers (INFO 0, DEBUG 1).
    struct Case {
        LogLevel least;
        std::vector<LogLevel> kept;
    };
    // Configured INFO keeps INFO, WARN and ERROR but not DEBUG, even though DEBUG's number 1 is
    // above INFO's 0, so `setLevel` cannot simply store the level's number.
    const std::vector<Case> cases = {
        {LogLevel::DEBUG, {LogLevel::INFO, LogLevel::DEBUG, LogLevel::WARN, LogLevel::ERROR}},
        {LogLevel::INFO, {LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR}},
        {LogLevel::WARN, {LogLevel::WARN, LogLevel::ERROR}},
        {LogLevel::ERROR, {LogLevel::ERROR}},
    };
    const LogLevel all[] = {LogLevel::INFO, LogLevel::DEBUG, LogLevel::WARN, LogLevel::ERROR};
    for (const auto& c : cases) {
        TakNanolog::setLevel(c.least);
        for (LogLevel level : all) {
            bool const kept = std::find(c.kept.begin(), c.kept.end(), level) != c.kept.end();
            EXPECT_EQ(TakNanolog::is_logged(level), kept)
                << "configured " << int(c.least) << ", record " << int(level);
        }
        // A record of a level outside the four is the most severe.
        EXPECT_TRUE(TakNanolog::levelPasses(7)) << "configured " << int(c.least);
    }
    // The statements and the queue follow it: a DEBUG record under INFO is neither evaluated nor
    // echoed.
    TakNanolog::setLevel(LogLevel::INFO);
    int evaluated = 0;
    // Under INFO the DEBUG argument `++evaluated` never runs, and the INFO statement then raises
    // `evaluated` from 0 to 1, which is why the text reads "info 1".
    TAK_LOG_DEBUG("debug" << ++evaluated);
    TAK_LOG_INFO("info" << ++evaluated);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(m_echoed.size(), 1u);
    // The newline closes the header line, each streamed argument is followed by a space, and the
    // record ends with two newlines.
    EXPECT_NE(m_echoed[0].find("\ninfo 1 \n\n"), std::string::npos);
}

TEST_F(TakNanologTest, StatementsBelowTheThresholdDoNotEvaluateTheirArguments) {
    int evaluated = 0;
    auto value = [&evaluated] { return int32_t{++evaluated}; };
    // With INFO 0 and DEBUG 1 below threshold 2, only WARN and ERROR run `value()`, so they print
    // 1 and 2 in that order.
    TakNanolog::loglevel.store(2);
    TAK_LOG_INFO("info" << value());
    TAK_LOG_DEBUG("debug" << value());
    TAK_LOG_WARN("warn" << value());
    TAK_LOG_ERROR("error" << value());

    EXPECT_EQ(evaluated, 2);
    ASSERT_EQ(m_echoed.size(), 2u);
    EXPECT_NE(m_echoed[0].find("[WARN]"), std::string::npos);
    EXPECT_NE(m_echoed[0].find("\nwarn 1 \n\n"), std::string::npos);
    EXPECT_NE(m_echoed[1].find("[ERROR]"), std::string::npos);
    EXPECT_NE(m_echoed[1].find("\nerror 2 \n\n"), std::string::npos);
}

TEST_F(TakNanologTest, StatementNamesItsSourceFileFunctionAndLine) {
    auto inLambda = [] { TAK_LOG_INFO("from a lambda"); };
    inLambda();
    // This is the line of the `TAK_LOG_INFO` inside the lambda. Inside a lambda `__func__` is
    // "operator()", so that is the function name the header shows.
    unsigned const line = __LINE__ - 2;
    ASSERT_EQ(m_echoed.size(), 1u);
    std::string const where =
        std::string(__FILE__) + ":operator():" + std::to_string(line) + "行]\n";
    EXPECT_NE(m_echoed[0].find(where), std::string::npos) << m_echoed[0];
}

TEST_F(TakNanologTest, WithoutAFileLoggerRecordsAreEchoedAndDropped) {
    // This test needs no logger to be published. A leftover logger from another test would take
    // this record as well.
    ASSERT_EQ(TakNanolog::atomic_nanologger.load(), nullptr);
    TAK_LOG_INFO("before the logger exists" << 1);
    ASSERT_EQ(m_echoed.size(), 1u);
}

TEST_F(TakNanologTest, SubmitQueuesOnlyRecordsAtOrAboveTheThreshold) {
    TakTempDir dir;
    TakLogState::setWriterConfig(0, 10, 30);
    TakNanolog::nanologger = std::make_unique<TakNanolog::NanoLogger>(
        TakNanolog::GuaranteedLogger(), dir.dirWithSlash(), "submit.log", 5);
    // Statements and `NanoLog()` find the logger through this published pointer, while
    // `nanologger` keeps ownership of it.
    TakNanolog::atomic_nanologger.store(TakNanolog::nanologger.get());
    // The file name is taken while the logger still exists, because it is read only after
    // `dropLogger`.
    std::string const file = TakNanolog::nanologger->currentFileName();

    TakNanolog::loglevel.store(2);
    // Records built by hand pass the statement's own level test.
    TakNanolog::TakNanoLogLine info(LogLevel::INFO, __FILE__, __func__, __LINE__);
    info << "below";
    (void)(TakNanolog::NanoLog() == info);
    TakNanolog::TakNanoLogLine warn(LogLevel::WARN, __FILE__, __func__, __LINE__);
    warn << "at";
    // The text is taken before submission so that the expected output is exactly what the WARN
    // record formats to.
    std::string const warnText = warn.getLineLogInfo();
    (void)(TakNanolog::NanoLog() == warn);
    TakLogState::dropLogger();

    // The echo comes first and sees every submitted record; the file only what passes.
    ASSERT_EQ(m_echoed.size(), 2u);
    // Index 1 is the WARN record, the second one submitted. Index 0 holds the echo of the INFO
    // record.
    EXPECT_EQ(takWithoutTime(m_echoed[1]), takWithoutTime(warnText));
    EXPECT_EQ(takWithoutTime(TakTempDir::readFile(file)), takWithoutTime(warnText));
}

// The start-up record is written whatever the level: it says when the daemon started and how.
TEST_F(TakNanologTest, RecordWrittenAtEveryLevelReachesTheFileAtEachOfThem) {
    // Each level gets its own directory and logger, so one file never holds records written under
    // another level.
    for (LogLevel least : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR}) {
        SCOPED_TRACE(TakNanolog::levelName(static_cast<uint8_t>(least)));
        TakTempDir dir;
        TakLogState::setWriterConfig(0, 10, 30);
        TakNanolog::nanologger = std::make_unique<TakNanolog::NanoLogger>(
            TakNanolog::GuaranteedLogger(), dir.dirWithSlash(), "always.log", 5);
        TakNanolog::atomic_nanologger.store(TakNanolog::nanologger.get());
        std::string const file = TakNanolog::nanologger->currentFileName();
        TakNanolog::setLevel(least);
        // The file shows this record tagged [INFO] even under WARN and ERROR.
        TAK_LOG_ALWAYS("comm-serd starting: version:"
                       << "1.0.0");
        TAK_LOG_INFO("an INFO record" << 1);
        TakLogState::dropLogger();
        std::string const text = TakTempDir::readFile(file);
        EXPECT_NE(text.find("][INFO]["), std::string::npos) << text;
        EXPECT_NE(text.find("comm-serd starting: version: 1.0.0 "), std::string::npos) << text;
        // The INFO record reaches the file only when the configured level is DEBUG or INFO.
        EXPECT_EQ(text.find("an INFO record") != std::string::npos,
                  least == LogLevel::DEBUG || least == LogLevel::INFO)
            << text;
    }
}
