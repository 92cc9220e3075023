// The page's own product analytics. Collection needs the service's configuration,
// which the page has not fetched, so until then every event is dropped here: the
// callers already speak the final interface.

export function startAnalytics() {}

export function captureEvent(_name, _properties) {}
