/*
 * Declares the console program's entry, whose result becomes the exit code.
 */
#pragma once

int ConsoleBuildMain(int argc, char** argv);
