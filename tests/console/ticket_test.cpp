#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>

#include "machines/ticket.hpp"

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(MintSpiceTicket, DrawsTwentyFourCharactersEvenlyFromTheAlphabet) {
    constexpr int N = 4000;
    std::set<std::string> seen;
    std::map<char, int> counts;
    for (int i = 0; i < N; ++i) {
        auto t = machines::mint_spice_ticket();
        ASSERT_EQ(t.size(), 24u) << t;
        for (char c : t) {
            ASSERT_NE(ALPHABET.find(c), std::string_view::npos) << t;
            ++counts[c];
        }
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(N));
    ASSERT_EQ(counts.size(), ALPHABET.size());
    // Chi-square over 61 degrees of freedom: a fair source stays far below 120 (p < 1e-5); a
    // modulo-biased or truncated draw does not.
    const double expected = N * 24.0 / ALPHABET.size();
    double chi2 = 0;
    for (auto& [c, n] : counts) chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 120.0);
}

}  // namespace
