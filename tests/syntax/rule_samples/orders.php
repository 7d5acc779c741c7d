<?php

declare(strict_types=1);

namespace Shop\Orders;

use InvalidArgumentException;
use Shop\Catalog\Product;

const DEFAULT_CURRENCY = 'EUR';

interface Priced
{
    public function price(): float;

    public function currency(): string;
}

trait HasTimestamps
{
    private ?\DateTimeImmutable $createdAt = null;

    public function touch(): void
    {
        $this->createdAt = new \DateTimeImmutable();
    }

    public function createdAt(): ?\DateTimeImmutable
    {
        return $this->createdAt;
    }
}

enum Status: string
{
    case Open = 'open';
    case Paid = 'paid';
    case Shipped = 'shipped';

    public function label(): string
    {
        return match ($this) {
            Status::Open => 'Open',
            Status::Paid => 'Paid',
            Status::Shipped => 'Shipped',
        };
    }
}

abstract class Entity
{
    protected int $id = 0;

    abstract protected function validate(): void;

    public function id(): int
    {
        return $this->id;
    }
}

final class Line implements Priced
{
    public function __construct(
        private Product $product,
        private int $quantity = 1,
    ) {
        if ($quantity < 1) {
            throw new InvalidArgumentException('quantity');
        }
    }

    public function price(): float
    {
        return $this->product->price() * $this->quantity;
    }

    public function currency(): string
    {
        return DEFAULT_CURRENCY;
    }
}

class Order extends Entity implements Priced, \Countable
{
    use HasTimestamps;

    public const MAX_LINES = 100;

    /** @var Line[] */
    private array $lines = [];
    private Status $status = Status::Open;

    public static function open(): self
    {
        $order = new self();
        $order->touch();
        return $order;
    }

    public function add(Line $line): static
    {
        if (count($this->lines) >= self::MAX_LINES) {
            throw new \OverflowException('too many lines');
        }
        $this->lines[] = $line;
        return $this;
    }

    public function price(): float
    {
        $sum = static fn(float $carry, Line $line): float => $carry + $line->price();
        return array_reduce($this->lines, $sum, 0.0);
    }

    public function currency(): string
    {
        return DEFAULT_CURRENCY;
    }

    public function count(): int
    {
        return count($this->lines);
    }

    public function pay(): void
    {
        $this->status = Status::Paid;
    }

    protected function validate(): void
    {
        $valid = function (Line $line): bool {
            return $line->price() > 0;
        };
        foreach ($this->lines as $line) {
            if (!$valid($line)) {
                throw new InvalidArgumentException('line');
            }
        }
    }
}

function total(Priced ...$items): float
{
    $add = fn($carry, $item) => $carry + $item->price();
    return array_reduce($items, $add, 0.0);
}

$formatter = function (float $amount): string {
    return number_format($amount, 2) . ' ' . DEFAULT_CURRENCY;
};

$order = Order::open();
$order->add(new Line(new Product('pen', 1.5), 3));
echo $formatter(total($order)), PHP_EOL;
