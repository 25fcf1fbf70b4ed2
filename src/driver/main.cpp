/*
 * Hands the command line to run() and returns its exit status.
 */
#include "driver/driver.hpp"

int main(int argc, char** argv)
{
    return run(argc, argv);
}
