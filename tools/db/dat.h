// tarnwick-db dat show FILE | dat set FILE [--port P] [--version V] [--maps N]
#pragma once

// `argv` starts after "dat"; returns the exit status.
int db_dat(int argc, char** argv);
