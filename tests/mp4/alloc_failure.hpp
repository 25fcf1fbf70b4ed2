// Makes large allocations fail while an instance is alive, to reach the
// writer's out-of-memory paths. Small allocations (the test framework's)
// are left alone.
#pragma once

#include <cstddef>

class large_allocations_fail {
public:
    explicit large_allocations_fail(std::size_t threshold);
    ~large_allocations_fail();
    large_allocations_fail(const large_allocations_fail&) = delete;
    large_allocations_fail& operator=(const large_allocations_fail&) = delete;
};
