"""What the vector and map classes cost next to Python's own list and dict.

Three figures, each the lowest of --repeat runs, in ns per element:

- element objects of vectors held as map values: `m[k][0]` for every key of a map of N keys
  (each value a vector of one record), then dropping them all, in the order they were made and
  in reverse; beside it `m[k]` alone (the map's own look-up and one new object per key) and a
  dict of lists. Growth is linear when ns per element stays flat as N grows (the last column:
  ns per element over that at the smallest N); making objects by the thousand costs more per
  object as N grows whatever they are (the allocator's fresh pages), which `m[k] alone` shows;
- element objects of one vector of N records, made by `v[i]` and dropped in the order they were
  made and in reverse;
- with N element objects alive, of map-held vectors or of one vector: reaching 2000 of them one at
  a time, and making and dropping 2000 more one at a time (what one look-up, add and removal of the
  registry of element objects costs at N);
- iterating a vector (`for x in v`) next to indexing it in a loop (`for i in range(len(v)):
  v[i]`) and iterating a list of the same values, for numbers, strings and records.

    /usr/bin/python3 bench/bench_containers.py [--build build] [--repeat 3] [--sizes 2000 8000 32000]

Not a test: nothing here is run by CTest or CI.
"""

import argparse
import gc
import sys
import time
from pathlib import Path


def lowest_ns(repeat, setup, timed):
    """Lowest time in ns over `repeat` runs of timed(setup()); the collector stays off while timed."""
    best = None
    for _ in range(repeat):
        state = setup()
        gc.disable()
        start = time.perf_counter_ns()
        timed(state)
        elapsed = time.perf_counter_ns() - start
        gc.enable()
        del state
        best = elapsed if best is None else min(best, elapsed)
    return best


def map_of_vectors(kavel_api, size):
    cls = getattr(kavel_api, "map_machines::sequence_node_id_to_std::vector<sequence_in_run>")
    one = kavel_api.vector_of_sequence_in_run()
    one.append(kavel_api.sequence_in_run())
    values = cls()
    for key in range(size):
        values[key] = one
    return values


# Element objects reached, or made and dropped, one at a time beside N alive.
PROBE = 2000


def element_object_rows(kavel_api, sizes, repeat):
    """(what, N, ns per element) for reading and dropping map-held and vector-held element objects."""
    rows = []
    for size in sizes:
        values = map_of_vectors(kavel_api, size + PROBE)
        plain = {key: [kavel_api.sequence_in_run()] for key in range(size)}
        vector = kavel_api.vector_of_VirtualAddress()
        vector.extend([kavel_api.VirtualAddress(offset) for offset in range(size + PROBE)])

        def read_map(_):
            return [values[key][0] for key in range(size)]

        def read_vector(_):
            return [vector[index] for index in range(size)]

        def one_at_a_time(container, first):
            def timed(_):
                for position in range(first, first + PROBE):
                    container[position][0] if container is values else container[position]
            return lowest_ns(repeat, lambda: None, timed) / PROBE

        rows.append(("map-held: m[k] alone", size,
                     lowest_ns(repeat, lambda: None, lambda _: [values[key] for key in range(size)]) / size))
        for what, container, read in (("map-held", values, read_map), ("vector-held", vector, read_vector)):
            rows.append((f"{what}: read", size, lowest_ns(repeat, lambda: None, read) / size))
            # A list drops its items from the last to the first.
            rows.append((f"{what}: drop in reverse", size, lowest_ns(repeat, lambda r=read: [r(None)],
                                                                    lambda held: held.pop()) / size))
            rows.append((f"{what}: drop in order made", size,
                         lowest_ns(repeat, lambda r=read: [r(None)[::-1]], lambda held: held.pop()) / size))
            alive = read(None)
            rows.append((f"{what}, N alive: reach one of them", size, one_at_a_time(container, 0)))
            rows.append((f"{what}, N alive: make, drop one more", size, one_at_a_time(container, size)))
            del alive
        rows.append(("dict of lists: read", size,
                     lowest_ns(repeat, lambda: None, lambda _: [plain[key][0] for key in range(size)]) / size))
    return rows


def iteration_rows(kavel_api, size, repeat):
    """(what, iterate, index in a loop, list) in ns per element."""
    numbers = kavel_api.vector_of_sequence_node_id()
    numbers.extend(range(size))
    strings = kavel_api.vector_of_std_string()
    strings.extend([f"s{index}" for index in range(size)])
    records = kavel_api.vector_of_VirtualAddress()
    records.extend([kavel_api.VirtualAddress(offset) for offset in range(size)])

    def iterate(vector):
        for _ in vector:
            pass

    def index(vector):
        for position in range(len(vector)):
            vector[position]

    rows = []
    for what, vector in (("numbers", numbers), ("strings", strings), ("records", records)):
        as_list = list(vector) if what != "records" else [kavel_api.VirtualAddress(o) for o in range(size)]
        rows.append((what, *(lowest_ns(repeat, lambda: None, lambda _, f=f, c=c: f(c)) / size
                             for f, c in ((iterate, vector), (index, vector), (iterate, as_list)))))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build tree (default: build)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, the lowest counts (default 3)")
    parser.add_argument("--sizes", type=int, nargs="*", default=[2000, 8000, 32000],
                        help="element counts of the element-object figures (default 2000 8000 32000)")
    parser.add_argument("--iterate", type=int, default=100000, help="elements of the iterated vectors")
    arguments = parser.parse_args()

    sys.path.insert(0, str(Path(arguments.build).resolve() / "python"))
    import kavel_api  # noqa: E402 (from the build tree)

    print(f"element objects, ns per element (lowest of {arguments.repeat}); x{arguments.sizes[0]}: over the "
          f"figure at N={arguments.sizes[0]}")
    rows = element_object_rows(kavel_api, arguments.sizes, arguments.repeat)
    first = {what: ns for what, size, ns in rows if size == arguments.sizes[0]}
    print(f"{'what':<42} {'N':>7} {'ns/elem':>10} {'x' + str(arguments.sizes[0]):>8}")
    for what, size, ns in sorted(rows, key=lambda row: (row[0], row[1])):
        print(f"{what:<42} {size:>7} {ns:>10.0f} {ns / first[what]:>8.2f}")

    print(f"\niterating {arguments.iterate} elements, ns per element (lowest of {arguments.repeat})")
    print(f"{'elements':<10} {'for x in v':>12} {'v[i] loop':>12} {'list':>10} {'iter/index':>11} {'iter/list':>10}")
    for what, iterated, indexed, listed in iteration_rows(kavel_api, arguments.iterate, arguments.repeat):
        print(f"{what:<10} {iterated:>12.1f} {indexed:>12.1f} {listed:>10.1f} {iterated / indexed:>11.2f} "
              f"{iterated / listed:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
