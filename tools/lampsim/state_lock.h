#pragma once

#include <shared_mutex>

// Lamp state belongs to the main thread. It holds this lock exclusively while
// it handles any event (see Application::notify); the HTTP workers take it
// shared to read a lamp and build its documents, so that many lamps answer at
// once as real lamps do, each with its own web server.
class StateLock final {
public:
    static std::shared_mutex &mutex();
};
