"use strict";
// Client-driven calls into the DA server (reads, writes) take turns per UA session: at most
// `maxInFlight` run at once, the next one comes from the session after the last served, and
// a session may have at most `maxQueued` waiting. The DA server answers one call after the
// other, so without turns a client that floods it would hold every other client's read
// behind its own.
class FairQueue {
    constructor({ maxInFlight = 2, maxQueued = 256 } = {}) {
        this.maxInFlight = maxInFlight;
        this.maxQueued = maxQueued;
        this.inFlight = 0;
        this.queues = new Map();  // session key -> [{ fn, resolve, reject }], in turn order
    }

    // Runs `fn` (returning a promise) in the turn of `key`; rejects with a "full" error when
    // that session has `maxQueued` calls waiting.
    run(key, fn) {
        let q = this.queues.get(key);
        if (!q) {
            q = [];
            this.queues.set(key, q);
        }
        if (q.length >= this.maxQueued) {
            const err = new Error("too many calls waiting for this session");
            err.full = true;
            return Promise.reject(err);
        }
        return new Promise((resolve, reject) => {
            q.push({ fn, resolve, reject });
            this.pump();
        });
    }

    pump() {
        while (this.inFlight < this.maxInFlight && this.queues.size > 0) {
            // The first session in the map has waited longest for its turn; after its call it
            // goes to the back.
            const [key, q] = this.queues.entries().next().value;
            const job = q.shift();
            this.queues.delete(key);
            if (q.length > 0) this.queues.set(key, q);
            this.inFlight++;
            Promise.resolve().then(job.fn).then(job.resolve, job.reject).finally(() => {
                this.inFlight--;
                this.pump();
            });
        }
    }

    // Calls of a session that went away are dropped (their callers get a "gone" error).
    drop(key) {
        const q = this.queues.get(key);
        if (!q) return;
        this.queues.delete(key);
        for (const job of q) {
            const err = new Error("session closed");
            err.gone = true;
            job.reject(err);
        }
    }
}

module.exports = { FairQueue };
