/*
 * Hands the process arguments to the console program and returns its result.
 */
#include "console/ConsoleBuildMain.h"

int main(int argc, char** argv)
{
    return ConsoleBuildMain(argc, argv);
}
