// How long the end-to-end suites wait for the core or the page. It only ends a hung test: on a busy machine an
// import or a synthesis takes minutes, so every wait of the suites (the driver's actions, navigations and
// waits, and the polls of expect) has this patience, set once here and in the suites' config.

export const ANSWER_TIMEOUT_MS = 300_000;
