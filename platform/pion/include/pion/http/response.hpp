// The response that a writer sends: status, phrase and headers.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "pion/http/message.hpp"
#include "pion/http/request.hpp"
#include "pion/http/types.hpp"

namespace pion {
namespace http {

class response : public message {
 public:
  // Starts as 200 "OK".
  response() = default;
  // For that request: a HEAD request's response goes out without its body.
  explicit response(const request& for_request) : m_head_request(for_request.is_head()) {}

  void set_status_code(unsigned int code) { m_status_code = code; }
  unsigned int get_status_code() const { return m_status_code; }
  void set_status_message(const std::string& text) { m_status_message = text; }
  const std::string& get_status_message() const { return m_status_message; }
  bool is_head_response() const { return m_head_request; }

 private:
  unsigned int m_status_code = types::RESPONSE_CODE_OK;
  std::string m_status_message = types::RESPONSE_MESSAGE_OK;
  bool m_head_request = false;
};

using response_ptr = boost::shared_ptr<response>;

}  // namespace http
}  // namespace pion
