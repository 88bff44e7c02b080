'use strict';
// One event stream for every page of this console open in the browser. A browser allows six
// connections to a host; a stream held by each page would leave none for the Stop button.
const pages = new Set();
let last = null;
let source = null;

function tell(message) {
  for (const page of pages) page.postMessage(message);
}

function open() {
  source = new EventSource('/api/events');
  source.onopen = () => tell({ link: '' });
  source.onmessage = (event) => {
    last = event.data;
    tell({ state: event.data });
  };
  source.onerror = () => {
    tell({ link: 'lost' });
    // The browser retries by itself unless the station refused the stream outright.
    if (source.readyState === EventSource.CLOSED) setTimeout(open, 2000);
  };
}

onconnect = (event) => {
  const page = event.ports[0];
  pages.add(page);
  page.onmessage = (message) => {
    if (message.data === 'closing') pages.delete(page);
  };
  page.start();
  if (last) page.postMessage({ state: last });
  if (!source) open();
};
