/*
 * Runs the console program from process-wide setup through the command line to the application,
 * which receives the option store filled on the way.
 */
#include "console/ConsoleBuildMain.h"

#include <cstdio>

#include "app/ApplicationDriver.h"
#include "app/CommandLineTools.h"
#include "app/MaxUserPort.h"
#include "app/GlobalExceptionHandler.h"
#include "app/ProcessGlobals.h"
#include "console/ConsoleCommandLine.h"
#include "platform/HeapRelease.h"
#include "platform/SystemThread.h"
#include "runtime/PropertyStore.h"

namespace {
ConsoleOptions g_options;
}

int ConsoleBuildMain(int argc, char** argv)
{
    CGlobalExceptionHandler::Install();
    SetBuildKind(BuildKind::Console);
    TuneHeapForRelease();
    CPropertyStore optionStore;
    WriteBanner();
    // A refused command line, -h included, ends with exit code 0 before the port thread is
    // started.
    if (!ParseCommandLine(argc, argv, &g_options, &optionStore))
        return 0;
    // Nobody waits for the prompt.
    StartSystemThread(&MaxUserPortThreadProc, nullptr);
    return RunApplication(true, g_options.homeDirectory, &optionStore);
}
