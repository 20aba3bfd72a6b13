// The signals that end a session of the handset command, as watch and serve
// take them: SIGINT (Ctrl-C), SIGTERM and SIGHUP end it the way the end of
// the input or "quit" does, with the session saved.
#ifndef HOST_END_SIGNALS_H
#define HOST_END_SIGNALS_H

#include <csignal>

namespace host {

inline constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// "SIGINT", "SIGTERM" or "SIGHUP", for the line that says why a session ended.
const char* SignalName(int signo);

}  // namespace host

#endif  // HOST_END_SIGNALS_H
