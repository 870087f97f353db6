// What requests and responses share: version, a case-insensitive header multimap and
// the content bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pion/hash_map.hpp"

namespace pion {
namespace http {

class message {
 public:
  message() = default;
  virtual ~message() = default;
  message(const message&) = default;
  message& operator=(const message&) = default;

  // The value of the entry that the container yields first for the name (the one added
  // last), or the empty text.
  const std::string& get_header(const std::string& name) const { return get_value(m_headers, name); }
  bool has_header(const std::string& name) const { return m_headers.find(name) != m_headers.end(); }
  ihash_multimap& get_headers() { return m_headers; }
  const ihash_multimap& get_headers() const { return m_headers; }
  // Adds; never replaces.
  void add_header(const std::string& name, const std::string& value) { m_headers.emplace(name, value); }
  // Replaces every entry of the name (any case) by one.
  void change_header(const std::string& name, const std::string& value);
  void delete_header(const std::string& name) { m_headers.erase(name); }

  unsigned int get_version_major() const { return m_version_major; }
  unsigned int get_version_minor() const { return m_version_minor; }
  void set_version_major(unsigned int v) { m_version_major = v; }
  void set_version_minor(unsigned int v) { m_version_minor = v; }

  // The body bytes; the pointer stays valid as long as the message lives and the content
  // is not changed.
  char* get_content() { return m_content.empty() ? nullptr : m_content.data(); }
  const char* get_content() const { return m_content.empty() ? nullptr : m_content.data(); }
  std::size_t get_content_length() const { return m_content.size(); }
  // The body is taken over, not copied.
  void set_content(std::vector<char>&& content) { m_content = std::move(content); }
  void clear_content() { m_content.clear(); }

  static const std::string& get_value(const ihash_multimap& dict, const std::string& name);

 private:
  ihash_multimap m_headers;
  std::vector<char> m_content;
  unsigned int m_version_major = 1;
  unsigned int m_version_minor = 1;
};

}  // namespace http
}  // namespace pion
