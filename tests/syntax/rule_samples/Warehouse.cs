using System;
using System.Collections.Generic;
using System.Linq;
using Clock = System.Func<System.DateTime>;

namespace Shop.Warehouse;

public enum StockState
{
    Available,
    Reserved,
    Gone,
}

public record Item(string Sku, decimal Price, int Quantity)
{
    public decimal Total => Price * Quantity;
}

public readonly struct Location
{
    public Location(string aisle, int shelf)
    {
        Aisle = aisle;
        Shelf = shelf;
    }

    public string Aisle { get; }
    public int Shelf { get; }

    public override string ToString() => $"{Aisle}-{Shelf}";
}

public interface IStore
{
    Item? Find(string sku);
    void Put(Item item, Location location);
    IEnumerable<Item> All();
}

public delegate void StockChanged(string sku, StockState state);

public sealed class Warehouse : IStore, IDisposable
{
    private readonly Dictionary<string, (Item Item, Location Location)> _items = new();
    private readonly Clock _clock;
    private readonly Func<Item, bool> _isCheap = item => item.Price < 10m;
    private int _version;

    public event StockChanged? Changed;

    public Warehouse(Clock clock)
    {
        _clock = clock;
    }

    ~Warehouse()
    {
        Dispose();
    }

    public int Count => _items.Count;

    public Item this[string sku] => _items[sku].Item;

    public Item? Find(string sku)
    {
        return _items.TryGetValue(sku, out var entry) ? entry.Item : null;
    }

    public void Put(Item item, Location location)
    {
        void Notify(StockState state) => Changed?.Invoke(item.Sku, state);

        _items[item.Sku] = (item, location);
        _version++;
        Notify(StockState.Available);
    }

    public IEnumerable<Item> All() => _items.Values.Select(v => v.Item);

    public IEnumerable<Item> Cheap()
    {
        Func<Item, decimal> price = delegate (Item i) { return i.Price; };
        return All().Where(_isCheap).OrderBy(price);
    }

    public bool Remove(string sku)
    {
        if (!_items.Remove(sku))
        {
            return false;
        }
        Changed?.Invoke(sku, StockState.Gone);
        return true;
    }

    public Report Snapshot()
    {
        var builder = new Report.Builder(_clock());
        foreach (var (item, location) in _items.Values)
        {
            builder.Add(item, location);
        }
        return builder.Build();
    }

    public static Warehouse operator +(Warehouse left, Item right)
    {
        left.Put(right, new Location("A", 1));
        return left;
    }

    public void Dispose()
    {
        _items.Clear();
        GC.SuppressFinalize(this);
    }

    public sealed class Report
    {
        private readonly List<string> _lines;

        private Report(DateTime taken, List<string> lines)
        {
            Taken = taken;
            _lines = lines;
        }

        public DateTime Taken { get; }
        public IReadOnlyList<string> Lines => _lines;

        public sealed class Builder
        {
            private readonly DateTime _taken;
            private readonly List<string> _lines = new();

            public Builder(DateTime taken) => _taken = taken;

            public void Add(Item item, Location location)
            {
                _lines.Add($"{location} {item.Sku} x{item.Quantity}");
            }

            public Report Build() => new Report(_taken, _lines);
        }
    }
}

internal static class Extensions
{
    public static decimal Value(this IStore store)
    {
        decimal Sum(IEnumerable<Item> items) => items.Sum(i => i.Total);
        return Sum(store.All());
    }
}
