korvane_test(mirror_tests unit mirror_test.cpp siphash_test.cpp)
