#pragma once

// The whole program: returns the exit status (0 done, 1 refused command line
// or help, 2 any later failure).
int run(int argc, char** argv);
