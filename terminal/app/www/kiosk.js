// The customer pages' scripts: choose a plan, then pay with the inserted
// cash (Overlay(1) -> /ppbuy) or by card (Overlay(2) -> /cardform).
var selectedPlan = null;
var leaving = false;

// An amount as the pages write it ("$12.50", "12,50 EUR" or inside "(...)"):
// its text before the number, the whole units, the separator and the cents.
function readAmount(text) {
  var m = /^(.*?)(-?\d+)([.,])(\d\d)\)?\s*$/.exec(text || '');
  if (!m) return null;
  var units = parseInt(m[2], 10), cents = parseInt(m[4], 10);
  return { prefix: m[1], separator: m[3], cents: units * 100 + (units < 0 ? -cents : cents) };
}

function writeAmount(like, cents) {
  var c = Math.abs(cents) % 100;
  return like.prefix.replace(/^.*\(/, '') + Math.floor(cents / 100) + like.separator + (c < 10 ? '0' : '') + c;
}

// No change is given: before BUY the customer sees what a plan leaves over.
function changeLost(element) {
  var display = document.getElementById('buy-display');
  var credit = display ? readAmount(display.textContent.trim()) : null;
  var price = readAmount(element.textContent.trim());
  if (!credit || !price || credit.cents <= price.cents) return '';
  return ' No change is given: BUY spends your whole credit of ' + writeAmount(credit, credit.cents) +
         ', so ' + writeAmount(credit, credit.cents - price.cents) + ' is lost.';
}

function choosePlan(element) {
  var plans = document.querySelectorAll('.xlink');
  for (var i = 0; i < plans.length; i++) plans[i].classList.remove('selected');
  element.classList.add('selected');
  selectedPlan = element.id;
  var hint = document.getElementById('hint');
  if (hint) {
    var lost = changeLost(element);
    hint.textContent = element.textContent + lost;
    hint.classList.toggle('warn', lost !== '');
  }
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
