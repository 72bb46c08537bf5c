/*
 * Defines the state shared across the process. The atomics can be read and written from several
 * threads without a lock, and the build kind stays Console until SetBuildKind changes it.
 */
#include "app/ProcessGlobals.h"

std::atomic<CApplication*> currentApplication{nullptr};
std::atomic<int> applicationRunning{0};
std::atomic<int> exitRequest{0};
std::atomic<int> restartRequested{0};

const char kProgramVersion[] = "4.0.1  (4.0.100)";

namespace {
std::atomic<BuildKind> g_buildKind{BuildKind::Console};
}

void SetBuildKind(BuildKind kind)
{
    g_buildKind.store(kind);
}

BuildKind GetBuildKind()
{
    return g_buildKind.load();
}

const char* ProgramName()
{
    return GetBuildKind() == BuildKind::Service ? "DVQuillarchService" : "Quillarch";
}
