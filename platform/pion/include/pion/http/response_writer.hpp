// Writes an HTTP response for one request. It adds "Connection" (from the connection's
// state) and "Content-Length" (the bytes written), replacing any entries of those names,
// and "Date" (the current second) unless the response has one.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "pion/http/request.hpp"
#include "pion/http/response.hpp"
#include "pion/http/writer.hpp"
#include "pion/tcp/connection.hpp"

namespace pion {
namespace http {

class response_writer;
using response_writer_ptr = boost::shared_ptr<response_writer>;

class response_writer : public writer, public boost::enable_shared_from_this<response_writer> {
 public:
  static response_writer_ptr create(const tcp::connection_ptr& conn, const request& for_request,
                                    const finished_handler_t& handler = finished_handler_t());
  static response_writer_ptr create(const tcp::connection_ptr& conn, const request_ptr& for_request,
                                    const finished_handler_t& handler = finished_handler_t());

  response& get_response() { return m_response; }

 protected:
  std::string compose_head(std::size_t content_length, bool keep_alive) override;
  bool sends_body() const override;
  boost::shared_ptr<writer> self_reference() override { return shared_from_this(); }

 private:
  response_writer(const tcp::connection_ptr& conn, const request& for_request,
                  const finished_handler_t& handler);

  response m_response;
};

}  // namespace http
}  // namespace pion
