#pragma once
#include <atomic>

class CApplication;

// Words that the driver, the application and the service control share; one
// thread writes them and others poll them.
extern std::atomic<CApplication*> currentApplication;
extern std::atomic<int> applicationRunning;
extern std::atomic<int> exitRequest;
extern std::atomic<int> restartRequested;
// The value of restartRequested when the web asked for the restart: a new
// configuration that cannot start then gives way to the one that ran before.
inline constexpr int kRestartFromWeb = 2;

// The two programs built from this source differ in a few texts and in whether
// the application loads the properties file.
enum class BuildKind { Console, Service };
void SetBuildKind(BuildKind kind);
BuildKind GetBuildKind();
// "Quillarch" or "DVQuillarchService".
const char* ProgramName();

extern const char kProgramVersion[];
