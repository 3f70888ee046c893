/*
 * Starts the program in the "base" role with its arguments.
 */
#include "foundation/application/application.h"

int main(int argc, char** argv) { return vexaro::application::Main("base", argc, argv); }
