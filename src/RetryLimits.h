#pragma once

// The retrying processor's budget: a new request may be retried this many times; the
// result logs count the retries used from it.
namespace keln::http {

constexpr int kRetriesOfANewRequest = 10;

}  // namespace keln::http
