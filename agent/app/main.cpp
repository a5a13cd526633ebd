#include "agent/app/ConsoleApp.h"

int main(int argc, char** argv) { return RunAgent(argc, argv); }
