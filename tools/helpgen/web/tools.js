// Help page behaviour: an entry's text folds under its heading, and the entry named by the
// address's fragment (help.html#SYMBOL) is unfolded and marked.

// The block after the heading that holds `element` (a jQuery object) is shown or hidden.
function HideNextDOM(element) {
  element.parent().next().toggle();
}

// The entry whose anchor is named `id` is shown or hidden.
function Hide(id) {
  HideNextDOM($('a[name="' + id + '"]'));
}

function hashchanged() {
  var name = window.location.hash.replace(/^#/, '');
  $('.selected').removeClass('shown');
  if (name === '') return;
  var anchor = $('a[name="' + name + '"]');
  if (anchor.length === 0) return;
  anchor.parent().next().show().addClass('shown');
  anchor.get(0).scrollIntoView();
}
