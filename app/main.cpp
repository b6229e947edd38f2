/*
 * Runs the launcher and ends the process with its exit code.
 */
#include "app/EndProcess.hpp"
#include "app/Program.hpp"

int main(int argc, char** argv)
{
    EndProcess(RunLauncher(argc, argv));
}
