// The precompiled header every test starts from is made for this target; it has no tests
// of its own and is never linked unless asked for.
