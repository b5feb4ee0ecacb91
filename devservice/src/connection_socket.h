#pragma once

namespace httplib {
struct Request;
}  // namespace httplib

namespace devservice {

// The socket of a request's connection, found by its two ends among the
// process's descriptors; -1 when it cannot be found. The HTTP library does
// not hand its sockets to handlers, and the service needs one for three
// things: dropping a connection on purpose, writing a fault's raw answer, and
// reading a large body in large pieces (see RequestBody::readLarge).
int connectionSocket(const httplib::Request& req);

// Closes the client's connection without an answer: shuts its socket down, so
// the client sees the stream end before any byte of a response. The library
// then fails to write its answer and closes the socket as after any broken
// connection.
void dropConnection(const httplib::Request& req);

}  // namespace devservice
