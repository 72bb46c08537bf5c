#include "console/ConsoleBuildMain.h"

int ConsoleBuildMain(int, char**)
{
    return 0;
}
