/*
 * Gives the request-processor calls it overrides the smallest possible answers, so that a derived
 * double starts from a processor that accepts no work. The verb methods return false at once,
 * without calling the completion callback or keeping an argument, and the executor calls return
 * false as well. Its only state is the id it reports.
 */
#pragma once

#include <keln/RequestProcessor.h>

namespace keln::test {

// A bottom processor that refuses every request and every task; test doubles derive
// from it and override only what their test needs.
class RefusingProcessor : public http::RequestProcessor {
 public:
  // No request is ever accepted here, so there is nothing to cancel; a double that accepts
  // requests must override this to see cancellations.
  void TryToCancelRequest(const Guid&) override {}
  bool GET(const Guid&, const CompletionCallback&, const ImmutableString&, const HeaderMap&,
           const Configuration&) override {
    return false;
  }
  bool HEAD(const Guid&, const CompletionCallback&, const ImmutableString&, const HeaderMap&,
            const Configuration&) override {
    return false;
  }
  bool PUT(const Guid&, const CompletionCallback&, const ImmutableString&, const PayloadPtr&,
           const HeaderMap&, const Configuration&) override {
    return false;
  }
  bool PUTForm(const Guid&, const CompletionCallback&, const ImmutableString&, const FormParts&,
               const HeaderMap&, const Configuration&) override {
    return false;
  }
  bool POST(const Guid&, const CompletionCallback&, const ImmutableString&, const PayloadPtr&,
            const HeaderMap&, const Configuration&) override {
    return false;
  }
  bool POSTForm(const Guid&, const CompletionCallback&, const ImmutableString&, const FormParts&,
                const HeaderMap&, const Configuration&) override {
    return false;
  }
  bool PATCH(const Guid&, const CompletionCallback&, const ImmutableString&, const PayloadPtr&,
             const HeaderMap&, const Configuration&) override {
    return false;
  }
  bool DEL(const Guid&, const CompletionCallback&, const ImmutableString&, const HeaderMap&,
           const Configuration&) override {
    return false;
  }
  // The task is neither run nor kept.
  bool CallAfterDelay(const boost::function<void()>&, std::uint32_t) override { return false; }
  bool QueryExecutor() override { return false; }
  const Guid& GetProcessUniqueID() override { return mID; }

 private:
  // Made once per object, so GetProcessUniqueID returns the same value for the object's whole
  // life.
  Guid mID = Guid::CreateUnique();
};

}  // namespace keln::test
