#include "console/ConsoleBuildMain.h"

#include <cstdio>

#include "app/ApplicationDriver.h"
#include "app/ProcessGlobals.h"
#include "console/ConsoleCommandLine.h"
#include "runtime/PropertyStore.h"

namespace {
ConsoleOptions g_options;
}

int ConsoleBuildMain(int argc, char** argv)
{
    SetBuildKind(BuildKind::Console);
    CPropertyStore optionStore;
    fprintf(stderr, "%s Version %s\n", ProgramName(), kProgramVersion);
    fputs("Copyright (c) the Quillarch developers. All rights reserved.\n", stderr);
    fputs("Use the -h option to see a list of all command line options\n", stderr);
    if (!ParseCommandLine(argc, argv, &g_options, &optionStore))
        return 0;
    return RunApplication(true, g_options.homeDirectory, &optionStore);
}
