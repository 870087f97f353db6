// Reads one request from a connection, on its strand: head within its deadline,
// "100 Continue" when asked for, body under the progress rule. It reports one outcome.
#pragma once

#include <boost/function.hpp>
#include <cstddef>
#include <memory>

#include "RequestParser.h"
#include "pion/http/request.hpp"
#include "pion/tcp/connection.hpp"

namespace pion {
namespace http {

enum class read_outcome {
  complete,        // a whole request
  bad_request,     // 400, then close
  too_large,       // 413 (body or form fields over their bounds), then close
  head_too_large,  // 431, then close
  gone             // closed, reset or timed out: nothing is sent
};

class request_reader : public std::enable_shared_from_this<request_reader> {
 public:
  using finished_handler =
      boost::function<void(const request_ptr&, const tcp::connection_ptr&, read_outcome)>;

  // Call on the connection's strand.
  static void start(const tcp::connection_ptr& conn, std::size_t max_content_length, const form_budget& forms,
                    const finished_handler& handler);

  // The outcome of a parse error (exposed for the fuzz target and tests).
  static read_outcome classify(const boost::beast::error_code& ec);

  request_reader(const tcp::connection_ptr& conn, std::size_t max_content_length, const form_budget& forms,
                 const finished_handler& handler);

 private:
  void read_head();
  void on_head(const boost::beast::error_code& ec);
  void send_continue();
  void read_body();
  void on_body(const boost::beast::error_code& ec, std::size_t bytes);
  void done(read_outcome outcome);

  tcp::connection_ptr m_connection;
  request_parser m_parser;
  finished_handler m_handler;
};

}  // namespace http
}  // namespace pion
