// Page side of the command bridge; injected at document creation, before the page's scripts.
// The host puts Qt's qwebchannel.js, the per-run key and the build settings in place of the markers.
(function () {
  'use strict';
  if (window.location.protocol !== 'dropwave:' || window.location.host !== 'app' || window.top !== window) {
    return;
  }
  /*@QWEBCHANNEL@*/
  const key = '@KEY@';
  const settings = Object.freeze(/*@SETTINGS@*/);
  const EVENT_NAME = /^[A-Za-z0-9\-/:_]*$/;

  const pendingCalls = new Map();
  const queued = [];
  let nextCallId = 1;
  let host = null;

  const listeners = [];
  let nextListenerId = 1;

  function deliver(name, windowLabel, payload) {
    // Newest subscription first; a subscription with a label only hears events for that label.
    for (let i = listeners.length - 1; i >= 0; i -= 1) {
      const l = listeners[i];
      if (l.name !== name) {
        continue;
      }
      if (l.windowLabel === null || windowLabel === null || l.windowLabel === windowLabel) {
        try {
          l.handler({ event: name, windowLabel: windowLabel, payload: payload, id: l.id });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }
  }

  new QWebChannel(window.qt.webChannelTransport, (channel) => {
    host = channel.objects.dropwaveBridge;
    host.answered.connect((text) => {
      const answer = JSON.parse(text);
      const call = pendingCalls.get(answer.id);
      if (!call) {
        return;
      }
      pendingCalls.delete(answer.id);
      if (answer.ok) {
        call.resolve(answer.value);
      } else {
        call.reject(answer.value);
      }
    });
    host.hostEvent.connect((text) => {
      const ev = JSON.parse(text);
      deliver(ev.event, ev.windowLabel === undefined ? null : ev.windowLabel, ev.payload);
    });
    while (queued.length > 0) {
      const c = queued.shift();
      host.invoke(key, c.id, c.command, c.args);
    }
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId;
      nextCallId += 1;
      const call = { id: id, command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
      pendingCalls.set(id, { resolve: resolve, reject: reject });
      if (host) {
        host.invoke(key, call.id, call.command, call.args);
      } else {
        queued.push(call);
      }
    });
  }

  function listen(name, handler) {
    if (typeof name !== 'string' || !EVENT_NAME.test(name)) {
      return Promise.reject('Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.');
    }
    const id = nextListenerId;
    nextListenerId += 1;
    listeners.push({ id: id, name: name, windowLabel: null, handler: handler });
    return Promise.resolve(() => {
      const i = listeners.findIndex((l) => l.id === id);
      if (i >= 0) {
        listeners.splice(i, 1);
      }
    });
  }

  Object.defineProperty(window, 'dropwaveHost', {
    value: Object.freeze({
      invoke: invoke,
      event: Object.freeze({ listen: listen }),
      settings: settings,
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
