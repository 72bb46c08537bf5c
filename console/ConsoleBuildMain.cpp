#include "console/ConsoleBuildMain.h"

#include <cstdio>

#include "console/ConsoleCommandLine.h"
#include "runtime/PropertyStore.h"

namespace {
ConsoleOptions g_options;
}

int ConsoleBuildMain(int argc, char** argv)
{
    CPropertyStore optionStore;
    fputs("Quillarch Version 4.0.1  (4.0.100)\n", stderr);
    fputs("Copyright (c) the Quillarch developers. All rights reserved.\n", stderr);
    fputs("Use the -h option to see a list of all command line options\n", stderr);
    if (!ParseCommandLine(argc, argv, &g_options, &optionStore))
        return 0;
    // The process driver is not part of this program yet: it ends once its
    // command line has been read.
    return 0;
}
