#pragma once

#include <map>
#include <memory>
#include <string>

#include "comm-serd/base/TakMetrics.h"
#include "common/TakMutex.h"
#include "common/TakThreadAnnotations.h"

// The figures of one database connection, by the database's name: whether it is up, its
// queue, its reconnects, reruns and dropped tasks. Made on first use and never destroyed.
struct TakDbFigures {
    TakMetrics::Gauge up;           // 1 while connected
    TakMetrics::Gauge queuedTasks;  // tasks waiting for the worker
    TakMetrics::Gauge queuedBytes;  // bytes of the tasks queued or running
    TakMetrics::Counter reconnects;
    TakMetrics::Counter taskReruns;
    TakMetrics::Counter tasksDropped;
    TakMetrics::Histogram taskSeconds;  // a task's time from queued to done (run or given up)

    // The server in use ("host:port"; the one used last while down).
    void setServer(std::string server);
    std::string server();

    // The figures of database name.
    static TakDbFigures& of(const std::string& name);
    // Whether database name is connected (false for one never made).
    static bool isUp(const std::string& name);
    // Tasks queued on every connection.
    static int64_t queuedTasksOfAll();

private:
    TakMutex m_serverMutex;
    std::string m_server TAK_GUARDED_BY(m_serverMutex);
};
