// Runs a fuzz target without libFuzzer: the seed inputs given on the command line, then a
// fixed number of pseudo-random inputs (mutations of the seeds). Lets every build exercise
// the targets as ordinary tests; the clang "fuzz" preset links the real fuzzer instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    // "@path" names a file whose bytes are the seed (for binary seeds).
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '@') {
            seeds.emplace_back(argv[i]);
            continue;
        }
        std::FILE* f = std::fopen(argv[i] + 1, "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "fuzz: cannot read seed %s\n", argv[i] + 1);
            return 1;
        }
        std::string bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        seeds.push_back(std::move(bytes));
    }
    if (seeds.empty()) seeds.emplace_back("");
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());

    std::mt19937 random(12345);
    const char alphabet[] = "0123456789ABCDEFabcdef.tTeE\rIP=,:-+ \x00\xff";
    for (int round = 0; round < 200000; ++round) {
        std::string input = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const auto op = random() % 3;
            const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            const char c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % (sizeof alphabet - 1)];
            if (op == 0 || input.empty()) input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
            else if (op == 1 && at < input.size()) input[at] = c;
            else if (at < input.size()) input.erase(at, 1);
        }
        if (input.size() > 400) input.resize(400);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::printf("fuzz: %zu seeds and 200000 generated inputs passed\n", seeds.size());
    return 0;
}
