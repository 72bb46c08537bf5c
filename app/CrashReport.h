#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/FaultSignals.h"

// A report file of this size or more is moved to its ".bak" name before the
// next report is appended.
constexpr int64_t kCrashReportMaxSize = 102400;

// The report lies beside the program: everything after the last dot of the
// program's file name becomes "CrashInfo.dbg", and a file name without a dot
// gets ".CrashInfo.dbg" appended (a dot in a folder name does not count).
// False, with an empty path, when the program path is empty or the result
// does not fit.
bool MakeCrashReportPath(const char* programPath, char* path, size_t capacity);

// The name of an exception code, or null for a code outside the table.
const char* ExceptionCodeName(uint32_t code);

// The functions below run inside the fault handler: no heap, no stdio.

// Moves a report of kCrashReportMaxSize bytes or more to the path followed by
// ".bak", replacing an older backup, so that the next report starts a fresh file.
void MoveOversizedCrashReport(const char* path);

// Opens the report for appending: created with mode 0600, never through a
// symbolic link, and only when it is a regular file. -1 when it cannot be.
int OpenCrashReport(const char* path);

// Appends one report: header, time, exception, fault address, registers and
// call stack, every line ending in CR LF.
void WriteCrashReport(int fd, const char* version, const char* threadName, const FaultRecord& record);
