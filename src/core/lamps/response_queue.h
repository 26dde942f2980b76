#pragma once

#include "core/blocking_queue.h"
#include "core/record.h"

#include <variant>

// Result of one information fetch.
struct FetchResult {
    int deviceId = 0;
    bool succeeded = false;
    Record record;
};

// Ends the consumer's loop.
struct StopMarker { };

using ResponseItem = std::variant<FetchResult, StopMarker>;

// The device manager's queue of fetch results, filled by fetchers on pool threads.
class ResponseQueue final : public BlockingQueue<ResponseItem> { };
