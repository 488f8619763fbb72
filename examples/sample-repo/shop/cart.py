"""Shopping cart."""

from shop.pricing import apply_discount, with_tax


class Cart:
    """Items with quantities and unit prices."""

    def __init__(self):
        self.items = {}

    def add(self, name, price, quantity=1):
        count, _ = self.items.get(name, (0, price))
        self.items[name] = (count + quantity, price)

    def subtotal(self):
        return sum(count * price for count, price in self.items.values())

    def total(self, discount_percent=0):
        return with_tax(apply_discount(self.subtotal(), discount_percent))
