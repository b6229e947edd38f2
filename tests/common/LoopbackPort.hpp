#pragma once

// A TCP port on 127.0.0.1 that nothing listens on right now (the kernel picked it and it was
// released at once). Good for "connection refused" and as a port to hand to a server.
unsigned short UnusedLoopbackPort();
