#pragma once
// Event recorder: trace records queued by the function tracer (diag/function_tracer.h)
// are written by one process-wide background thread to the log file
// $TEMP/MDNS_LOG_<UTC minute>_<UTC second>.txt, one line per record:
//   source \t function \t text \t line \t thread id \t minute:second:millisecond (local) \r\n
// The file is created with mode 0600 and written from its start (an existing file of that
// name is overwritten, not appended to, and not truncated); a symbolic link at the path is
// refused. While there is no file (no TEMP, or the open fails) records stay queued, at most
// kMaxQueuedTraceRecords of them: beyond that the oldest are dropped, and the drop is
// reported through CLogger when it starts and, with the count, when writing resumes.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace diag {

// One scope event of the function tracer.
struct TraceRecord {
    static constexpr size_t kFieldSize = 256;  // texts hold at most 255 bytes
    char sourceFile[kFieldSize] = {};
    char function[kFieldSize] = {};
    uint32_t line = 0;
    uint32_t thread = 0;
    uint32_t messageId = 0;  // bit 31 set on the closing record
    char text[kFieldSize] = {};
    boost::posix_time::ptime time;  // UTC; written as local time
};

// Most records kept while they cannot be written (about 8 MB of records).
constexpr size_t kMaxQueuedTraceRecords = 10000;

// Appends a copy of the record and wakes the recorder. Never throws: a record that cannot
// be stored is lost.
void QueueTraceRecord(const TraceRecord& record) noexcept;

// Starts the recorder thread unless it runs already. False when the thread could not be
// created (records then stay queued).
bool StartEventRecorder() noexcept;

// Stops the recorder thread and joins it: it first writes what it can of the queue. The
// log file is closed; a later start opens a new one. Does nothing when no thread runs.
// Must not be called by a traced function on the recorder thread (none runs there).
void StopEventRecorder() noexcept;

// Frees every queued record (the library's unload: with no file they would outlive it).
void DiscardQueuedTraceRecords() noexcept;

// Tests only.
size_t QueuedTraceRecordCountForTesting();
std::vector<TraceRecord> QueuedTraceRecordsForTesting();
void DiscardQueuedTraceRecordsForTesting();

}  // namespace diag
