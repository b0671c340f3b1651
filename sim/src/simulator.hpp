#pragma once

// Everything a test needs to run the simulated ZORVIK VANTREL in-process:
// - SimCore (sim_core.hpp): the unit, its answers, the scripting and the records;
// - rules and event frames (script.hpp), state (unit_state.hpp), byte values (wire.hpp);
// - TcpServer (tcp_server.hpp) and PtyServer (pty_server.hpp), which serve it on a thread.

#include "pty_server.hpp"
#include "script.hpp"
#include "sim_core.hpp"
#include "tcp_server.hpp"
#include "unit_state.hpp"
#include "wire.hpp"
