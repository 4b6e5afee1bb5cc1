#pragma once
// The turns that saves and reports take one at a time (async_turns.hpp holds their
// mechanism): light enough for the service's header, which every handler includes.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zq::api {

class ClientPresence;

// A turn that coroutines take one at a time (or `holders` at a time), in the order they
// asked for it; the waiting ones hold no thread. The turn passes on when the holder's
// `Held` goes.
class AsyncTurn {
    struct State;

public:
    explicit AsyncTurn(std::size_t holders = 1);

    class Held {
    public:
        Held(Held&& other) noexcept : state_(std::move(other.state_)) {}
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        friend class AsyncTurn;
        explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    boost::asio::awaitable<Held> take() const;
    // The turn now, if it is free and nobody waits for it; else none.
    std::optional<Held> try_take() const;
    // How many wait for the turn now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

// The saves of one record, written one at a time in their order of arrival: the order in
// which their requests arrived where their presences say (whichever thread reads one
// first), else that of asking. A save that has not begun and whose client has gone is
// dropped once the save after it in line supersedes it: nothing is lost, since the later
// one leaves the record as both would. So abandoned saves cost a write only where the one
// after them cannot stand for them.
class SaveLine {
    struct State;
    struct Waiter;

public:
    // What the line knows of one save.
    class Save {
    public:
        virtual ~Save() = default;
        // Whether this save, written right after `earlier` (a save of the same line), leaves
        // the record as it would be had both been written.
        virtual bool supersedes(const Save& earlier) const = 0;
    };

    // The turn, with the save handed back.
    class Held {
    public:
        Held(Held&& other) noexcept : state_(std::move(other.state_)), save_(std::move(other.save_)) {}
        Held& operator=(Held&&) = delete;
        ~Held();

        const std::shared_ptr<Save>& save() const { return save_; }

    private:
        friend class SaveLine;
        Held(std::shared_ptr<State> state, std::shared_ptr<Save> save)
            : state_(std::move(state)), save_(std::move(save)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Save> save_;
    };

    SaveLine();

    // The turn to write `save`, which the line holds meanwhile; none when it was dropped
    // (and the save with it, at once). `presence` tells whether its client still waits;
    // none: it always does.
    boost::asio::awaitable<std::optional<Held>> take(std::shared_ptr<Save> save,
                                                     std::shared_ptr<ClientPresence> presence) const;
    // How many wait for the turn now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zq::api
