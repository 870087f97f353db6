// A parsed HTTP request.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "pion/hash_map.hpp"
#include "pion/http/message.hpp"

namespace pion {
namespace http {

class request : public message {
 public:
  request() = default;

  const std::string& get_method() const { return m_method; }
  void set_method(const std::string& method) { m_method = method; }

  // The request target up to its first "?", verbatim (not decoded).
  const std::string& get_resource() const { return m_resource; }
  void set_resource(const std::string& resource) { m_resource = resource; }
  // The target after its first "?" (without it); empty when there is none.
  const std::string& get_query_string() const { return m_query_string; }
  void set_query_string(const std::string& query) { m_query_string = query; }

  // Parameters from the URL's query, then from url-encoded or multipart/form-data bodies.
  ihash_multimap& get_queries() { return m_queries; }
  const ihash_multimap& get_queries() const { return m_queries; }
  const std::string& get_query(const std::string& name) const { return get_value(m_queries, name); }
  bool has_query(const std::string& name) const { return m_queries.find(name) != m_queries.end(); }
  void add_query(const std::string& name, const std::string& value) { m_queries.emplace(name, value); }

  bool is_head() const { return m_method == "HEAD"; }

 private:
  std::string m_method;
  std::string m_resource;
  std::string m_query_string;
  ihash_multimap m_queries;
};

using request_ptr = boost::shared_ptr<request>;

}  // namespace http
}  // namespace pion
