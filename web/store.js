// Job ids of this tab, newest first. The engine keeps the jobs themselves in
// memory, so ids are only worth keeping for the browser session.
const KEY = 'zarnel.video.jobs';

export function loadIds() {
  try {
    const ids = JSON.parse(sessionStorage.getItem(KEY) ?? '[]');
    return Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

export function saveIds(ids) {
  try {
    sessionStorage.setItem(KEY, JSON.stringify(ids));
  } catch {
    // Storage may be disabled; the list then lasts until the page is left.
  }
}
