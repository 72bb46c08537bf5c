/*
 * Entry point of the service program; ServiceBuildMain does the work.
 */
#include "app/ServiceBuildMain.h"

int main(int argc, char** argv)
{
    return ServiceBuildMain(argc, argv);
}
