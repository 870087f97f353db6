// Turns the bytes of one HTTP/1.1 request into a pion request, on Beast's parser. The
// body goes straight into the request's own buffer; limits are checked as bytes arrive.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pion/http/parser.hpp"
#include "pion/http/request.hpp"
#include "pion/logger.hpp"

namespace pion {
namespace http {

class request_parser : public boost::beast::http::basic_parser<true> {
 public:
  // The form budget bounds the fields parsed from the query and the body together.
  request_parser(std::size_t max_content_length, std::size_t max_header_bytes, std::size_t max_header_count,
                 const form_budget& forms);

  const request_ptr& get_request() const { return m_request; }
  // After the head: the client waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
  // After the whole message: whether the connection may carry another request.
  bool wants_keep_alive() const;

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  std::size_t append_body(boost::beast::string_view body, boost::beast::error_code& ec);
  // The Host rules, and an absolute-form target's authority as the Host.
  void check_host(boost::beast::error_code& ec);
  void parse_form_body(boost::beast::error_code& ec);
  // After a form parse returned false: past the budget, the request is too large;
  // otherwise the warning names what failed and the request goes on.
  void form_parse_failed(const char* what, boost::beast::error_code& ec);

  request_ptr m_request;
  std::vector<char> m_body;
  const std::size_t m_max_content_length;
  const std::size_t m_max_header_count;
  std::size_t m_header_count = 0;
  std::size_t m_host_count = 0;
  bool m_head_done = false;  // fields after the head are a chunked body's trailers
  bool m_absolute_form = false;
  std::string m_target_authority;  // of an absolute-form target
  form_budget m_forms;
  logger m_logger{0};
};

}  // namespace http
}  // namespace pion
