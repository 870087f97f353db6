// Routing a request to its handler allocates nothing. The count comes from a replaced
// global operator new, which is why these cases have a program of their own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <pion/http/server.hpp>
#include <string>

#include "PionTestSupport.h"

namespace {

// Only the calls made on the counting thread while it counts.
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

}  // namespace

// GCC pairs the inlined free() below with the new-expressions it sees and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace pion_test {
namespace {

// What the handler saw when it was called.
struct Seen {
  std::string by;
  std::size_t allocationsBefore = 0;
  int calls = 0;
};

// As large as keln's own handlers (two shared references), more than a function object
// holds in place.
struct Recorder {
  std::shared_ptr<Seen> seen;
  std::shared_ptr<const std::string> name;
  void operator()(const pion::http::request_ptr&, const pion::tcp::connection_ptr&) const {
    seen->allocationsBefore = tAllocations;
    tCounting = false;
    seen->by = *name;
    ++seen->calls;
  }
};

class RoutingServer : public pion::http::server {
 public:
  RoutingServer() : pion::http::server(Loopback()) {}
  using pion::http::server::handle_request;
};

TEST(PionDispatch, RoutingARequestToItsHandlerAllocatesNothing) {
  const auto seen = std::make_shared<Seen>();
  const auto handler = [&seen](const char* name) {
    return pion::http::server::request_handler_t(Recorder{seen, std::make_shared<const std::string>(name)});
  };
  RoutingServer withRoot;
  withRoot.add_resource("/items", handler("items"));
  withRoot.add_resource("/items/archive/", handler("archive"));
  withRoot.add_resource("/", handler("root"));
  withRoot.set_not_found_handler(handler("none"));
  RoutingServer withoutRoot;
  withoutRoot.add_resource("/items", handler("items"));
  withoutRoot.set_not_found_handler(handler("none"));

  // Paths past the short-string buffer, so that a copy of one or of a prefix would show.
  const std::string deep = "/items/archive/2024/a-path-well-beyond-any-short-string-buffer/entry";
  struct Case {
    RoutingServer* server;
    std::string resource;
    const char* by;
  } cases[] = {
      {&withRoot, "/items", "items"},
      {&withRoot, "/items/", "items"},
      {&withRoot, deep, "archive"},
      {&withRoot, "/itemsX/and-then-a-long-tail-that-matches-no-stored-prefix", "root"},
      {&withRoot, "/", "root"},
      {&withoutRoot, deep, "items"},
      {&withoutRoot, "/elsewhere/and-then-a-long-tail-that-matches-no-stored-prefix", "none"},
      {&withoutRoot, "*", "none"},
  };
  {
    // The counter sees what the dispatch must not do: copy a function object this large.
    const pion::http::server::request_handler_t original = handler("copied");
    tAllocations = 0;
    tCounting = true;
    const pion::http::server::request_handler_t copy = original;
    tCounting = false;
    ASSERT_GT(tAllocations, 0u);
  }
  const auto context = std::make_shared<boost::asio::io_context>();
  const pion::tcp::connection_ptr connection =
      pion::tcp::connection::create(context, {}, pion::tcp::timeouts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    auto request = boost::make_shared<pion::http::request>();
    request->set_resource(c.resource);
    seen->calls = 0;
    tAllocations = 0;
    tCounting = true;
    c.server->handle_request(request, connection);
    tCounting = false;
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->by, c.by);
    EXPECT_EQ(seen->allocationsBefore, 0u);
  }
}

}  // namespace
}  // namespace pion_test
