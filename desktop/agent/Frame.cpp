/*
 * Turns a failed stream operation into a FrameError, telling the peer's close (eof) from other
 * errors.
 */
#include "desktop/agent/Frame.h"

namespace kestrow_agent::transport {

namespace detail {

void raise_stream_error(const std::error_code& error) {
    if (error == asio::error::eof) throw FrameError(FrameFailure::end_of_stream, error);
    throw FrameError(FrameFailure::io, error);
}

}  // namespace detail

}  // namespace kestrow_agent::transport
