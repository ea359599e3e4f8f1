# The program under test is the one built beside the benchmark.
bench_drives_program(${name})
