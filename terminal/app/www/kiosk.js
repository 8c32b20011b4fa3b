// The customer pages' scripts: choose a plan, then pay with the inserted
// cash (Overlay(1) -> /ppbuy) or by card (Overlay(2) -> /cardform).
var selectedPlan = null;
var leaving = false;

function choosePlan(element) {
  var plans = document.querySelectorAll('.xlink');
  for (var i = 0; i < plans.length; i++) plans[i].classList.remove('selected');
  element.classList.add('selected');
  selectedPlan = element.id;
  var hint = document.getElementById('hint');
  if (hint) hint.textContent = element.textContent;
}

function Overlay(kind) {
  if (leaving) return;            // one purchase per tap
  if (selectedPlan === null) {
    var hint = document.getElementById('hint');
    if (hint) { hint.textContent = 'Please tap a price plan first.'; hint.classList.add('warn'); }
    return;
  }
  leaving = true;
  var buttons = document.querySelectorAll('button');
  for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
  var path = kind === 2 ? '/cardform' : '/ppbuy';
  window.location = path + '?selected=' + encodeURIComponent(selectedPlan);
}

document.addEventListener('DOMContentLoaded', function () {
  var plans = document.querySelectorAll('.xlink');
  for (var i = 0; i < plans.length; i++) {
    plans[i].addEventListener('click', function () { choosePlan(this); });
  }
  var message = document.getElementById('message');
  if (message && message.textContent.trim() === '') message.style.display = 'none';
  var nogateway = document.getElementById('nogateway');
  if (nogateway && document.body.getAttribute('data-gateways') !== '0') nogateway.style.display = 'none';
  var form = document.getElementById('card');
  if (form) form.addEventListener('submit', function () {
    var buttons = form.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
  });
});
