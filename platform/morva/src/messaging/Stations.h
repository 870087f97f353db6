#pragma once

#include "morva/messaging/Messaging.h"

namespace morva::messaging::detail {

bool StationExists(const utility::ImmutableString& station);
// Delivers to the station's first subscriber, if it has one; on the calling thread.
void DeliverToFirstSubscriber(const utility::ImmutableString& station, const Message& message);

}  // namespace morva::messaging::detail
