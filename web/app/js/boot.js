// Runs before the page modules: the host may push state into the page as
// soon as the document exists, so window.queloPush queues messages until
// js/bridge.js takes over and delivers them.
(function () {
  'use strict';
  var pending = [];
  window.__queloPending = pending;
  window.queloPush = function (message) {
    if (window.__queloPending) window.__queloPending.push(message);
  };
})();
