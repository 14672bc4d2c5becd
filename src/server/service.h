// tarnwick-server service install [-C DIR] [options] | service remove |
// service run [options]: the server as a Windows service.
#pragma once

// Handles a command line that begins with "service" and returns the exit
// status; -1 for any other command line. `serve` is the server's start-up
// after its options are parsed into server_options, which "service child"
// (the server that the service starts) runs.
int service_command(int argc, char** argv, int (*serve)());
