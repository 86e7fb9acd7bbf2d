/*
 * Builds a ticket from 24 separate draws, each an index below the alphabet's 62 characters, so
 * characters may repeat and the range follows the alphabet's size.
 */
#include "machines/ticket.hpp"

#include <string_view>

#include "platform/random.hpp"

namespace machines {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TICKET_LEN = 24;

}  // namespace

std::string mint_spice_ticket() {
    std::string ticket;
    ticket.reserve(TICKET_LEN);
    for (std::size_t i = 0; i < TICKET_LEN; ++i)
        ticket.push_back(ALPHABET[platform::random_below(static_cast<std::uint32_t>(ALPHABET.size()))]);
    return ticket;
}

}  // namespace machines
